// SGP4 and its deep-space branch SDP4, as published in "Revisiting Spacetrack Report #3"
// (Vallado, Crawford, Hujsak, Kelso, 2006) with the later corrections of that code: WGS-72
// constants and the improved operation mode (GMST of epoch by the IAU-82 formula, no forced
// positive node). The names of the terms are the paper's, so the code can be read beside it.
// Results are meant to agree with other ports of that code to far below a millimetre, so the
// order of operations follows it; fmod keeps the sign of its argument as the paper's C does.
#include <cmath>
#include <numbers>

#include "orbit/orbit.h"

namespace satcon::orbit {

namespace {

// Turns a set of mean orbital elements into a satellite's position (km) and velocity (km/s) at a
// given number of minutes from epoch. The constructor converts units, and sgp4init derives the
// coefficients that depend on the elements alone. For periods of 225 minutes or more it also runs
// dscom and then dsinit, in that order, since dsinit reads what dscom returns. A propagation then
// takes that model as const: sgp4 applies drag and secular rates, calls dspace and dpper for deep
// orbits, solves Kepler's equation and builds the vectors. Inside the model, lengths are in Earth
// radii, angles in radians and time in minutes.
constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kX2o3 = 2.0 / 3.0;

// WGS-72.
constexpr double kMu = 398600.8;             // km^3/s^2
constexpr double kRadius = 6378.135;         // km
// Links mean motion n (radians a minute) and semi-major axis a (Earth radii) by a = (kXke /
// n)^(2/3). Its value is about 0.07437, so an orbit with that mean motion would have a = 1. Both
// kRadius and kMu enter here, so changing one of them shifts every orbit.
const double kXke = 60.0 / std::sqrt(kRadius * kRadius * kRadius / kMu);
constexpr double kJ2 = 0.001082616;
constexpr double kJ3 = -0.00000253881;
constexpr double kJ4 = -0.00000165597;
constexpr double kJ3oj2 = kJ3 / kJ2;

constexpr double kMinutesPerDay = 1440.0;
constexpr double kUnixJulian = 2440587.5;     // Julian date of 1970-01-01 00:00 UTC
constexpr double kEpoch1950 = 2433281.5;      // the model's day 0: 1949-12-31 00:00 UT

// Julian date of 0 January (31 December before) 00:00 of a year from 1901 to 2099.
double julian_jan0(int year) { return year * 365.0 + (year - 1) / 4 + 1721044.5; }

// The model's epoch, days since kEpoch1950, formed as the reference code forms it: the
// time of day rounded to the microsecond, added to the day's Julian date in one double. Orbits
// as eccentric as 0.97 carry that rounding into their lunar-solar terms at the tenth of a
// millimetre, so taking it over keeps the states identical to the published ones.
double model_epoch(int year, double days) {
  // The day number starts at 1, so 1.5 is noon on 1 January: whole is 1, which julian_jan0 plus
  // whole turns into 1 January 00:00.
  const double whole = std::floor(days);
  // Half a microsecond, in days, is added here so that the truncation to microseconds below rounds
  // to nearest. A second of 12.3456789 becomes 12.3456794 and is cut to 12.345679.
  double fraction = days - whole + 0.5 / 86400e6;
  double second = fraction * 86400.0;
  const double minute_total = std::floor(second / 60.0);
  second -= minute_total * 60.0;
  const double hour = std::floor(minute_total / 60.0);
  const double minute = minute_total - hour * 60.0;
  second = std::trunc(second * 1e6) / 1e6;
  // A double of this size has steps of about 4.7e-10 day, or 40 microseconds, and this sum takes
  // on that rounding. Subtracting kEpoch1950 afterwards is exact and does not remove it, so adding
  // the fraction after the subtraction would give another epoch.
  const double jd = (julian_jan0(year) + whole) + ((second / 60.0 + minute) / 60.0 + hour) / 24.0;
  return jd - kEpoch1950;
}

}  // namespace

// Everything a propagation needs, filled once by the constructor and sgp4init and then read
// through const references. make_shared<Model>() value-initialises it, so coefficients that an
// orbit's branch does not set stay zero.
struct Orbit::Model {
  // Elements at epoch in the model's units (radians, radians a minute).
  double bstar, ecco, argpo, inclo, mo, no_unkozai, nodeo;
  double epoch;  // days since kEpoch1950
  // Chooses the SDP4 path in sgp4, with dspace and dpper. It goes together with isimp, which
  // sgp4init also sets for these orbits.
  bool deep = false;
  // Leaves out the higher drag terms. It is true for a perigee below 220 km and for deep-space
  // orbits; d2 to d4 and t3cof to t5cof are then not computed, and sgp4 does not read them.
  bool isimp = false;
  // Result code of the trial propagation at t = 0 that ends sgp4init, kept for epoch_error.
  int error = 0;

  double aycof, con41, cc1, cc4, cc5, d2, d3, d4, delmo, eta, argpdot, omgcof, sinmao, t2cof,
      t3cof, t4cof, t5cof, x1mth2, x7thm1, mdot, nodedot, xlcof, xmcof, nodecf;

  // Deep space: resonance, lunar-solar terms.
  int irez = 0;
  // The ten d2201 to d5433 are set for irez 2, del1 to del3 for irez 1, and xfact and xlamo for
  // both. The rates dedt to domdt and the periodic coefficients are set for all deep-space orbits.
  double d2201, d2211, d3210, d3222, d4410, d4422, d5220, d5232, d5421, d5433, dedt, del1, del2,
      del3, didt, dmdt, dnodt, domdt, e3, ee2, peo, pgho, pho, pinco, plo, se2, se3, sgh2, sgh3,
      sgh4, sh2, sh3, si2, si3, sl2, sl3, sl4, gsto, xfact, xgh2, xgh3, xgh4, xh2, xh3, xi2, xi3,
      xl2, xl3, xl4, xlamo, zmol, zmos, xli, xni;
};

namespace {

using Model = Orbit::Model;

// The elements perturbed by sun and moon (the paper's dpper, after set-up).
void dpper(const Model& m, double t, double& ep, double& inclp, double& nodep, double& argpp,
           double& mp) {
  // The rates zns and znl are in radians a minute, as t is in minutes; zes and zel serve as the
  // eccentricities of the apparent solar and lunar orbits.
  constexpr double zns = 1.19459e-5, zes = 0.01675, znl = 1.5835218e-4, zel = 0.05490;

  double zm = m.zmos + zns * t;
  // True anomaly from mean anomaly by the first-order equation of the centre, M + 2e sin M. For
  // the sun at M = pi/2 that adds 0.0335 radians.
  double zf = zm + 2.0 * zes * std::sin(zm);
  double sinzf = std::sin(zf);
  // These two are -0.25 cos 2zf and -0.25 sin 2zf in another form, so the terms built on them run
  // at twice the frequency of the body's motion. The terms in sinzf below run at once that
  // frequency.
  double f2 = 0.5 * sinzf * sinzf - 0.25;
  double f3 = -0.5 * sinzf * std::cos(zf);
  const double ses = m.se2 * f2 + m.se3 * f3;
  const double sis = m.si2 * f2 + m.si3 * f3;
  const double sls = m.sl2 * f2 + m.sl3 * f3 + m.sl4 * sinzf;
  const double sghs = m.sgh2 * f2 + m.sgh3 * f3 + m.sgh4 * sinzf;
  const double shs = m.sh2 * f2 + m.sh3 * f3;

  // The same steps for the moon, reusing the variables. The solar sums above must be finished
  // before this line overwrites f2, f3 and sinzf.
  zm = m.zmol + znl * t;
  zf = zm + 2.0 * zel * std::sin(zm);
  sinzf = std::sin(zf);
  f2 = 0.5 * sinzf * sinzf - 0.25;
  f3 = -0.5 * sinzf * std::cos(zf);
  const double sel = m.ee2 * f2 + m.e3 * f3;
  const double sil = m.xi2 * f2 + m.xi3 * f3;
  const double sll = m.xl2 * f2 + m.xl3 * f3 + m.xl4 * sinzf;
  const double sghl = m.xgh2 * f2 + m.xgh3 * f3 + m.xgh4 * sinzf;
  const double shll = m.xh2 * f2 + m.xh3 * f3;

  // dscom leaves the five epoch offsets at zero, so the periodics are applied in full, at t = 0 as
  // well. The elements at epoch therefore differ from the mean ones for a deep-space orbit.
  const double pe = ses + sel - m.peo;
  const double pinc = sis + sil - m.pinco;
  const double pl = sls + sll - m.plo;
  double pgh = sghs + sghl - m.pgho;
  double ph = shs + shll - m.pho;

  // Inclination and eccentricity are updated first, so the sine and cosine below and the choice of
  // branch use the perturbed inclination. One orbit near the limit can thus take different
  // branches at different times.
  inclp += pinc;
  ep += pe;
  const double sinip = std::sin(inclp);
  const double cosip = std::cos(inclp);

  // 0.2 radians is about 11.5 degrees. The direct form divides by the sine of the inclination,
  // which would blow up near zero; a negative perturbed inclination also goes to the other branch.
  if (inclp >= 0.2) {
    ph /= sinip;
    pgh -= cosip * ph;
    argpp += pgh;
    nodep += ph;
    mp += pl;
  } else {
    // Lyddane's modification for low inclinations.
    const double sinop = std::sin(nodep);
    const double cosop = std::cos(nodep);
    // The node is carried as sin i sin(node) and sin i cos(node), which stay finite as i goes to
    // zero. The corrections are added to these two and atan2 recovers the angle without dividing
    // by sin i.
    double alfdp = sinip * sinop;
    double betdp = sinip * cosop;
    const double dalf = ph * cosop + pinc * cosip * sinop;
    const double dbet = -ph * sinop + pinc * cosip * cosop;
    alfdp += dalf;
    betdp += dbet;
    nodep = std::fmod(nodep, kTwoPi);
    const double xls = mp + argpp + pl + pgh + (cosip - pinc * sinip) * nodep;
    const double xnoh = nodep;
    nodep = std::atan2(alfdp, betdp);
    // atan2 returns values from -pi to pi, so the new node may be a full turn from the old one.
    // With xnoh = 6.2 and a result of -0.05 the gap is 6.25, and adding 2 pi gives 6.233. A
    // leftover turn would not cancel below, where the node is multiplied by cosip.
    if (std::fabs(xnoh - nodep) > kPi) nodep += nodep < xnoh ? kTwoPi : -kTwoPi;
    mp += pl;
    // The argument of perigee takes what is left of xls, so mp + argpp + cosip * nodep equals the
    // perturbed sum. It needs mp and nodep in their updated form.
    argpp = xls - mp - cosip * nodep;
  }
}

// What dscom gives dsinit besides the terms it stores in the model.
struct Dscom {
  // Names with a leading double s or with sz hold the solar pass of dscom's loop; plain s and z
  // names hold the lunar pass.
  double sinim, cosim, emsq, s1, s2, s3, s4, s5, ss1, ss2, ss3, ss4, ss5, sz1, sz3, sz11, sz13,
      sz21, sz23, sz31, sz33, z1, z3, z11, z13, z21, z23, z31, z33;
};

// The lunar and solar terms at epoch (the paper's dscom, with tc = 0).
Dscom dscom(Model& m) {
  // Reads the elements and the epoch and must run after sgp4init has replaced the Kozai mean
  // motion, since nm scales all the terms. It writes the periodic coefficients for dpper into the
  // model and returns the rest for dsinit.
  constexpr double zes = 0.01675, zel = 0.05490, c1ss = 2.9864797e-6, c1l = 4.7968065e-7,
                   zsinis = 0.39785416, zcosis = 0.91744867, zcosgs = 0.1945905,
                   zsings = -0.98088458;
  Dscom o{};
  const double nm = m.no_unkozai;
  const double em = m.ecco;
  const double snodm = std::sin(m.nodeo);
  const double cnodm = std::cos(m.nodeo);
  const double sinomm = std::sin(m.argpo);
  const double cosomm = std::cos(m.argpo);
  o.sinim = std::sin(m.inclo);
  o.cosim = std::cos(m.inclo);
  o.emsq = em * em;
  const double betasq = 1.0 - o.emsq;
  const double rtemsq = std::sqrt(betasq);

  m.peo = m.pinco = m.plo = m.pgho = m.pho = 0.0;
  // Moves the day count from kEpoch1950 to Julian date 2415020.0 (2433281.5 - 18261.5), the zero
  // point of the polynomials for the moon and sun below.
  const double day = m.epoch + 18261.5;
  const double xnodce = std::fmod(4.5236020 - 9.2422029e-4 * day, kTwoPi);
  const double stem = std::sin(xnodce);
  const double ctem = std::cos(xnodce);
  // Cosine of the inclination of the moon's orbit to the equator, which varies with its node. It
  // stays between 0.878 and 0.949, about 28.6 to 18.3 degrees, so zsinil is at least 0.31 and the
  // divisions by it are sound.
  const double zcosil = 0.91375164 - 0.03568096 * ctem;
  const double zsinil = std::sqrt(1.0 - zcosil * zcosil);
  const double zsinhl = 0.089683511 * stem / zsinil;
  const double zcoshl = std::sqrt(1.0 - zsinhl * zsinhl);
  const double gam = 5.8351514 + 0.0019443680 * day;
  double zx = 0.39785416 * stem / zsinil;
  const double zy = zcoshl * ctem + 0.91744867 * zsinhl * stem;
  zx = std::atan2(zx, zy);
  zx = gam + zx - xnodce;
  const double zcosgl = std::cos(zx);
  const double zsingl = std::sin(zx);

  // Solar terms first, then lunar.
  double zcosg = zcosgs, zsing = zsings, zcosi = zcosis, zsini = zsinis, zcosh = cnodm,
         zsinh = snodm, cc = c1ss;
  const double xnoi = 1.0 / nm;
  // Declared outside the loop because the values left by the second pass, the lunar ones, are read
  // after it.
  double s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
  double z1 = 0, z2 = 0, z3 = 0, z11 = 0, z12 = 0, z13 = 0, z21 = 0, z22 = 0, z23 = 0, z31 = 0,
         z32 = 0, z33 = 0;
  double ss1 = 0, ss2 = 0, ss3 = 0, ss4 = 0, ss5 = 0, ss6 = 0, ss7 = 0;
  double sz1 = 0, sz2 = 0, sz3 = 0, sz11 = 0, sz12 = 0, sz13 = 0, sz21 = 0, sz22 = 0, sz23 = 0,
         sz31 = 0, sz32 = 0, sz33 = 0;
  // Both bodies go through the same formulas; what differs is the orientation (the zcos and zsin
  // variables) and the strength cc, exchanged at the end of the first pass.
  for (int lsflg = 1; lsflg <= 2; ++lsflg) {
    const double a1 = zcosg * zcosh + zsing * zcosi * zsinh;
    const double a3 = -zsing * zcosh + zcosg * zcosi * zsinh;
    const double a7 = -zcosg * zsinh + zsing * zcosi * zcosh;
    const double a8 = zsing * zsini;
    const double a9 = zsing * zsinh + zcosg * zcosi * zcosh;
    const double a10 = zcosg * zsini;
    // Rotates the body's direction into the frame of the satellite's orbit through the
    // inclination. The x values that follow rotate it once more, through the argument of perigee.
    const double a2 = o.cosim * a7 + o.sinim * a8;
    const double a4 = o.cosim * a9 + o.sinim * a10;
    const double a5 = -o.sinim * a7 + o.cosim * a8;
    const double a6 = -o.sinim * a9 + o.cosim * a10;

    const double x1 = a1 * cosomm + a2 * sinomm;
    const double x2 = a3 * cosomm + a4 * sinomm;
    const double x3 = -a1 * sinomm + a2 * cosomm;
    const double x4 = -a3 * sinomm + a4 * cosomm;
    const double x5 = a5 * sinomm;
    const double x6 = a6 * sinomm;
    const double x7 = a5 * cosomm;
    const double x8 = a6 * cosomm;

    z31 = 12.0 * x1 * x1 - 3.0 * x3 * x3;
    z32 = 24.0 * x1 * x2 - 6.0 * x3 * x4;
    z33 = 12.0 * x2 * x2 - 3.0 * x4 * x4;
    z1 = 3.0 * (a1 * a1 + a2 * a2) + z31 * o.emsq;
    z2 = 6.0 * (a1 * a3 + a2 * a4) + z32 * o.emsq;
    z3 = 3.0 * (a3 * a3 + a4 * a4) + z33 * o.emsq;
    z11 = -6.0 * a1 * a5 + o.emsq * (-24.0 * x1 * x7 - 6.0 * x3 * x5);
    z12 = -6.0 * (a1 * a6 + a3 * a5) +
          o.emsq * (-24.0 * (x2 * x7 + x1 * x8) - 6.0 * (x3 * x6 + x4 * x5));
    z13 = -6.0 * a3 * a6 + o.emsq * (-24.0 * x2 * x8 - 6.0 * x4 * x6);
    z21 = 6.0 * a2 * a5 + o.emsq * (24.0 * x1 * x5 - 6.0 * x3 * x7);
    z22 = 6.0 * (a4 * a5 + a2 * a6) +
          o.emsq * (24.0 * (x2 * x5 + x1 * x6) - 6.0 * (x4 * x7 + x3 * x8));
    z23 = 6.0 * a4 * a6 + o.emsq * (24.0 * x2 * x6 - 6.0 * x4 * x8);
    // Doubles each value and adds the part scaled by 1 - e^2. This works in place, so it has to
    // follow the first forms of z1 to z3 and z31 to z33, and must run once a pass.
    z1 = z1 + z1 + betasq * z31;
    z2 = z2 + z2 + betasq * z32;
    z3 = z3 + z3 + betasq * z33;
    // s3 comes first, since s2 and s4 are built from it and s1 from s4. All of them carry 1/nm, so
    // slower, higher orbits are perturbed more.
    s3 = cc * xnoi;
    s2 = -0.5 * s3 / rtemsq;
    s4 = s3 * rtemsq;
    s1 = -15.0 * em * s4;
    s5 = x1 * x3 + x2 * x4;
    s6 = x2 * x3 + x1 * x4;
    s7 = x2 * x4 - x1 * x3;

    // Saves the solar results before the second pass overwrites them, then loads the moon's
    // orientation and strength.
    if (lsflg == 1) {
      ss1 = s1; ss2 = s2; ss3 = s3; ss4 = s4; ss5 = s5; ss6 = s6; ss7 = s7;
      sz1 = z1; sz2 = z2; sz3 = z3;
      sz11 = z11; sz12 = z12; sz13 = z13;
      sz21 = z21; sz22 = z22; sz23 = z23;
      sz31 = z31; sz32 = z32; sz33 = z33;
      zcosg = zcosgl;
      zsing = zsingl;
      zcosi = zcosil;
      zsini = zsinil;
      // Cosine and sine of the satellite's node minus the angle whose cosine and sine are zcoshl
      // and zsinhl, by the difference formulas. For the sun the node itself was used.
      zcosh = zcoshl * cnodm + zsinhl * snodm;
      zsinh = snodm * zcoshl - cnodm * zsinhl;
      cc = c1l;
    }
  }

  // Mean anomalies at epoch, from which dpper counts on. fmod may leave them negative, which does
  // no harm as dpper uses them through sines and cosines.
  m.zmol = std::fmod(4.7199672 + 0.22997150 * day - gam, kTwoPi);
  m.zmos = std::fmod(6.2565837 + 0.017201977 * day, kTwoPi);

  // The periodic coefficients, first solar from the saved ss and sz values, then lunar from s and
  // z by the same formulas. The factors zes and zel must match those in dpper.
  m.se2 = 2.0 * ss1 * ss6;
  m.se3 = 2.0 * ss1 * ss7;
  m.si2 = 2.0 * ss2 * sz12;
  m.si3 = 2.0 * ss2 * (sz13 - sz11);
  m.sl2 = -2.0 * ss3 * sz2;
  m.sl3 = -2.0 * ss3 * (sz3 - sz1);
  m.sl4 = -2.0 * ss3 * (-21.0 - 9.0 * o.emsq) * zes;
  m.sgh2 = 2.0 * ss4 * sz32;
  m.sgh3 = 2.0 * ss4 * (sz33 - sz31);
  m.sgh4 = -18.0 * ss4 * zes;
  m.sh2 = -2.0 * ss2 * sz22;
  m.sh3 = -2.0 * ss2 * (sz23 - sz21);

  m.ee2 = 2.0 * s1 * s6;
  m.e3 = 2.0 * s1 * s7;
  m.xi2 = 2.0 * s2 * z12;
  m.xi3 = 2.0 * s2 * (z13 - z11);
  m.xl2 = -2.0 * s3 * z2;
  m.xl3 = -2.0 * s3 * (z3 - z1);
  m.xl4 = -2.0 * s3 * (-21.0 - 9.0 * o.emsq) * zel;
  m.xgh2 = 2.0 * s4 * z32;
  m.xgh3 = 2.0 * s4 * (z33 - z31);
  m.xgh4 = -18.0 * s4 * zel;
  m.xh2 = -2.0 * s2 * z22;
  m.xh3 = -2.0 * s2 * (z23 - z21);

  o.s1 = s1; o.s2 = s2; o.s3 = s3; o.s4 = s4; o.s5 = s5;
  o.ss1 = ss1; o.ss2 = ss2; o.ss3 = ss3; o.ss4 = ss4; o.ss5 = ss5;
  o.sz1 = sz1; o.sz3 = sz3; o.sz11 = sz11; o.sz13 = sz13; o.sz21 = sz21; o.sz23 = sz23;
  o.sz31 = sz31; o.sz33 = sz33;
  o.z1 = z1; o.z3 = z3; o.z11 = z11; o.z13 = z13; o.z21 = z21; o.z23 = z23; o.z31 = z31;
  o.z33 = z33;
  return o;
}

constexpr double kRptim = 4.37526908801129966e-3;  // Earth's rotation, radians a minute

// Secular rates and the resonance terms (the paper's dsinit, at t = 0).
void dsinit(Model& m, const Dscom& d, double xpidot, double eccsq) {
  // Needs mdot, nodedot and gsto in the model, so sgp4init calls it after computing them. It
  // stores the secular rates for any deep-space orbit and the resonance terms for the two resonant
  // kinds.
  constexpr double q22 = 1.7891679e-6, q31 = 2.1460748e-6, q33 = 2.2123015e-7,
                   root22 = 1.7891679e-6, root44 = 7.3636953e-9, root54 = 2.1765803e-9,
                   root32 = 3.7393792e-7, root52 = 1.1428639e-7, znl = 1.5835218e-4,
                   zns = 1.19459e-5;
  const double nm = m.no_unkozai;
  const double em = m.ecco;
  const double inclm = m.inclo;
  const double cosim = d.cosim, sinim = d.sinim;
  double emsq = d.emsq;

  // One-day (geosynchronous) and half-day (Molniya) resonances.
  m.irez = 0;
  // The limits are periods of 1200 to 1800 minutes, around one sidereal day. The next test covers
  // about 680 to 761 minutes and asks for an eccentricity of at least 0.5; the two ranges do not
  // overlap, so the order of the tests does not matter.
  if (nm < 0.0052359877 && nm > 0.0034906585) m.irez = 1;
  if (nm >= 8.26e-3 && nm <= 9.24e-3 && em >= 0.5) m.irez = 2;

  const double ses = d.ss1 * zns * d.ss5;
  const double sis = d.ss2 * zns * (d.sz11 + d.sz13);
  const double sls = -zns * d.ss3 * (d.sz1 + d.sz3 - 14.0 - 6.0 * emsq);
  const double sghs = d.ss4 * zns * (d.sz31 + d.sz33 - 6.0);
  // The limit used below, 5.2359877e-2 radians, is 3 degrees. Within 3 degrees of 0 or 180 the
  // node term is dropped, as the division by sinim would make it very large.
  double shs = -zns * d.ss2 * (d.sz21 + d.sz23);
  // Near-equatorial orbits: no node rate from these terms.
  if (inclm < 5.2359877e-2 || inclm > kPi - 5.2359877e-2) shs = 0.0;
  // From here on shs is already divided by sinim, while shll further down is not. That is why shll
  // is divided where it is added to domdt and dnodt, and shs is not.
  if (sinim != 0.0) shs = shs / sinim;
  const double sgs = sghs - cosim * shs;

  m.dedt = ses + d.s1 * znl * d.s5;
  m.didt = sis + d.s2 * znl * (d.z11 + d.z13);
  m.dmdt = sls - znl * d.s3 * (d.z1 + d.z3 - 14.0 - 6.0 * emsq);
  const double sghl = d.s4 * znl * (d.z31 + d.z33 - 6.0);
  double shll = -znl * d.s2 * (d.z21 + d.z23);
  if (inclm < 5.2359877e-2 || inclm > kPi - 5.2359877e-2) shll = 0.0;
  m.domdt = sgs + sghl;
  m.dnodt = shs;
  if (sinim != 0.0) {
    m.domdt = m.domdt - cosim / sinim * shll;
    m.dnodt = m.dnodt + shll / sinim;
  }

  const double theta = std::fmod(m.gsto, kTwoPi);
  // The rates above are stored before this return because dspace applies them to non-resonant
  // orbits too.
  if (m.irez == 0) return;

  // The inverse of the semi-major axis in Earth radii. A one-day orbit with nm = 0.0043752 gives
  // 0.1513, so an axis of 6.61.
  const double aonv = std::pow(nm / kXke, kX2o3);
  if (m.irez == 2) {
    const double cosisq = cosim * cosim;
    const double e = m.ecco;
    emsq = eccsq;
    const double eoc = e * emsq;
    const double g201 = -0.306 - (e - 0.64) * 0.440;
    double g211, g310, g322, g410, g422, g520, g521, g532, g533;
    // The g functions are polynomials in eccentricity, fitted in pieces with separate limits at
    // 0.65, 0.7 and 0.715. For e = 0.68, g211 to g422 come from the upper set, g520 from the
    // quadratic, and g521, g532 and g533 from the lower set.
    if (e <= 0.65) {
      g211 = 3.616 - 13.2470 * e + 16.2900 * emsq;
      g310 = -19.302 + 117.3900 * e - 228.4190 * emsq + 156.5910 * eoc;
      g322 = -18.9068 + 109.7927 * e - 214.6334 * emsq + 146.5816 * eoc;
      g410 = -41.122 + 242.6940 * e - 471.0940 * emsq + 313.9530 * eoc;
      g422 = -146.407 + 841.8800 * e - 1629.014 * emsq + 1083.4350 * eoc;
      g520 = -532.114 + 3017.977 * e - 5740.032 * emsq + 3708.2760 * eoc;
    } else {
      g211 = -72.099 + 331.819 * e - 508.738 * emsq + 266.724 * eoc;
      g310 = -346.844 + 1582.851 * e - 2415.925 * emsq + 1246.113 * eoc;
      g322 = -342.585 + 1554.908 * e - 2366.899 * emsq + 1215.972 * eoc;
      g410 = -1052.797 + 4758.686 * e - 7193.992 * emsq + 3651.957 * eoc;
      g422 = -3581.690 + 16178.110 * e - 24462.770 * emsq + 12422.520 * eoc;
      if (e > 0.715)
        g520 = -5149.66 + 29936.92 * e - 54087.36 * emsq + 31324.56 * eoc;
      else
        g520 = 1464.74 - 4664.75 * e + 3763.64 * emsq;
    }
    if (e < 0.7) {
      g533 = -919.22770 + 4988.6100 * e - 9064.7700 * emsq + 5542.21 * eoc;
      g521 = -822.71072 + 4568.6173 * e - 8491.4146 * emsq + 5337.524 * eoc;
      g532 = -853.66600 + 4690.2500 * e - 8624.7700 * emsq + 5341.4 * eoc;
    } else {
      g533 = -37995.780 + 161616.52 * e - 229838.20 * emsq + 109377.94 * eoc;
      g521 = -51752.104 + 218913.95 * e - 309468.16 * emsq + 146349.42 * eoc;
      g532 = -40023.880 + 170470.89 * e - 242699.48 * emsq + 115605.82 * eoc;
    }
    const double sini2 = sinim * sinim;
    const double f220 = 0.75 * (1.0 + 2.0 * cosim + cosisq);
    const double f221 = 1.5 * sini2;
    const double f321 = 1.875 * sinim * (1.0 - 2.0 * cosim - 3.0 * cosisq);
    const double f322 = -1.875 * sinim * (1.0 + 2.0 * cosim - 3.0 * cosisq);
    const double f441 = 35.0 * sini2 * f220;
    const double f442 = 39.3750 * sini2 * sini2;
    const double f522 = 9.84375 * sinim *
                        (sini2 * (1.0 - 2.0 * cosim - 5.0 * cosisq) +
                         0.33333333 * (-2.0 + 4.0 * cosim + 6.0 * cosisq));
    const double f523 = sinim * (4.92187512 * sini2 * (-2.0 - 4.0 * cosim + 10.0 * cosisq) +
                                 6.56250012 * (1.0 + 2.0 * cosim - 3.0 * cosisq));
    const double f542 = 29.53125 * sinim *
                        (2.0 - 8.0 * cosim + cosisq * (-12.0 + 8.0 * cosim + 10.0 * cosisq));
    const double f543 = 29.53125 * sinim *
                        (-2.0 - 8.0 * cosim + cosisq * (12.0 + 8.0 * cosim - 10.0 * cosisq));
    const double xno2 = nm * nm;
    const double ainv2 = aonv * aonv;
    // temp1 starts with the inverse square of the axis and gains one more factor aonv before each
    // next group: power 2 for d22xx, 3 for d32xx, 4 for d44xx, 5 for d52xx and d54xx. Moving a
    // group would change its power.
    double temp1 = 3.0 * xno2 * ainv2;
    double temp = temp1 * root22;
    m.d2201 = temp * f220 * g201;
    m.d2211 = temp * f221 * g211;
    temp1 = temp1 * aonv;
    temp = temp1 * root32;
    m.d3210 = temp * f321 * g310;
    m.d3222 = temp * f322 * g322;
    temp1 = temp1 * aonv;
    temp = 2.0 * temp1 * root44;
    m.d4410 = temp * f441 * g410;
    m.d4422 = temp * f442 * g422;
    temp1 = temp1 * aonv;
    temp = temp1 * root52;
    m.d5220 = temp * f522 * g520;
    m.d5232 = temp * f523 * g532;
    temp = 2.0 * temp1 * root54;
    m.d5421 = temp * f542 * g521;
    m.d5433 = temp * f543 * g533;
    // The resonance angle is mean anomaly plus twice the node minus twice the sidereal angle.
    // dspace undoes this same sum to get the mean anomaly back, so the two must change together.
    m.xlamo = std::fmod(m.mo + m.nodeo + m.nodeo - theta - theta, kTwoPi);
    // The drift of that angle without the mean motion itself, which is subtracted here because
    // dspace adds the integrated xni to it.
    m.xfact = m.mdot + m.dmdt + 2.0 * (m.nodedot + m.dnodt - kRptim) - m.no_unkozai;
  } else {
    const double g200 = 1.0 + emsq * (-2.5 + 0.8125 * emsq);
    const double g310 = 1.0 + 2.0 * emsq;
    const double g300 = 1.0 + emsq * (-6.0 + 6.60937 * emsq);
    const double f220 = 0.75 * (1.0 + cosim) * (1.0 + cosim);
    const double f311 = 0.9375 * sinim * sinim * (1.0 + 3.0 * cosim) - 0.75 * (1.0 + cosim);
    double f330 = 1.0 + cosim;
    f330 = 1.875 * f330 * f330 * f330;
    // Holds the common factor at first. del2 and del3 are made from it before del1 receives its
    // own factors, so the line that finishes del1 must stay last.
    m.del1 = 3.0 * nm * nm * aonv * aonv;
    m.del2 = 2.0 * m.del1 * f220 * g200 * q22;
    m.del3 = 3.0 * m.del1 * f330 * g300 * q33 * aonv;
    m.del1 = m.del1 * f311 * g310 * q31 * aonv;
    // For the one-day case the angle is mean anomaly plus node plus argument of perigee minus the
    // sidereal angle; xfact below is its rate, again less the mean motion.
    m.xlamo = std::fmod(m.mo + m.nodeo + m.argpo - theta, kTwoPi);
    m.xfact = m.mdot + xpidot - kRptim + m.dmdt + m.domdt + m.dnodt - m.no_unkozai;
  }
  m.xli = m.xlamo;
  m.xni = m.no_unkozai;
}

// The deep-space secular terms and the resonance integration from epoch to t (the paper's
// dspace). The integrator starts from epoch on every call, so an Orbit never changes and any
// order of calls gives the same states.
void dspace(const Model& m, double t, double& em, double& argpm, double& inclm, double& mm,
            double& nodem, double& nm) {
  // The steps are 720 minutes, half a day, and step2 is 720 * 720 / 2, the factor of the
  // second-order term.
  constexpr double fasx2 = 0.13130908, fasx4 = 2.8843198, fasx6 = 0.37448087, g22 = 5.7686396,
                   g32 = 0.95240898, g44 = 1.8014998, g52 = 1.0508330, g54 = 4.4108898,
                   stepp = 720.0, stepn = -720.0, step2 = 259200.0;

  const double theta = std::fmod(m.gsto + t * kRptim, kTwoPi);
  // These rates go in first because the end of the function needs the advanced node and argument
  // of perigee to turn the resonance angle back into a mean anomaly.
  em += m.dedt * t;
  inclm += m.didt * t;
  argpm += m.domdt * t;
  nodem += m.dnodt * t;
  mm += m.dmdt * t;
  if (m.irez == 0) return;

  double atime = 0.0;
  double xni = m.no_unkozai;
  double xli = m.xlamo;
  // Steps run towards t, backwards for times before epoch. The work grows with the distance from
  // epoch: 30 days take 60 full steps.
  const double delt = t > 0.0 ? stepp : stepn;
  double ft = 0.0, xndt = 0.0, xldot = 0.0, xnddt = 0.0;
  for (;;) {
    if (m.irez != 2) {
      xndt = m.del1 * std::sin(xli - fasx2) + m.del2 * std::sin(2.0 * (xli - fasx4)) +
             m.del3 * std::sin(3.0 * (xli - fasx6));
      xldot = xni + m.xfact;
      xnddt = m.del1 * std::cos(xli - fasx2) + 2.0 * m.del2 * std::cos(2.0 * (xli - fasx4)) +
              3.0 * m.del3 * std::cos(3.0 * (xli - fasx6));
      // Chain rule: the sum of cosines is the derivative by the angle, and multiplying by the
      // angle's rate gives the derivative by time.
      xnddt = xnddt * xldot;
    } else {
      // The half-day terms also depend on the argument of perigee, taken at the time the
      // integrator has reached and not at t.
      const double xomi = m.argpo + m.argpdot * atime;
      const double x2omi = xomi + xomi;
      const double x2li = xli + xli;
      xndt = m.d2201 * std::sin(x2omi + xli - g22) + m.d2211 * std::sin(xli - g22) +
             m.d3210 * std::sin(xomi + xli - g32) + m.d3222 * std::sin(-xomi + xli - g32) +
             m.d4410 * std::sin(x2omi + x2li - g44) + m.d4422 * std::sin(x2li - g44) +
             m.d5220 * std::sin(xomi + xli - g52) + m.d5232 * std::sin(-xomi + xli - g52) +
             m.d5421 * std::sin(xomi + x2li - g54) + m.d5433 * std::sin(-xomi + x2li - g54);
      xldot = xni + m.xfact;
      xnddt = m.d2201 * std::cos(x2omi + xli - g22) + m.d2211 * std::cos(xli - g22) +
              m.d3210 * std::cos(xomi + xli - g32) + m.d3222 * std::cos(-xomi + xli - g32) +
              m.d5220 * std::cos(xomi + xli - g52) + m.d5232 * std::cos(-xomi + xli - g52) +
              2.0 * (m.d4410 * std::cos(x2omi + x2li - g44) + m.d4422 * std::cos(x2li - g44) +
                     m.d5421 * std::cos(xomi + x2li - g54) +
                     m.d5433 * std::cos(-xomi + x2li - g54));
      xnddt = xnddt * xldot;
    }
    // Tested after the derivatives are computed, so the last partial step uses those at atime. For
    // t = 1000 one full step reaches 720 and ft is 280; for t = -1000 it is -280.
    if (std::fabs(t - atime) < stepp) {
      ft = t - atime;
      break;
    }
    // The angle advances before the mean motion, by a second-order Taylor step in which both use
    // derivatives from the start of the step.
    xli = xli + xldot * delt + xndt * step2;
    xni = xni + xndt * delt + xnddt * step2;
    atime = atime + delt;
  }
  nm = xni + xndt * ft + xnddt * ft * ft * 0.5;
  const double xl = xli + xldot * ft + xndt * ft * ft * 0.5;
  // Takes the node, the sidereal angle and, in the one-day case, the argument of perigee out again
  // at time t. This replaces the mean anomaly the caller passed in, including the dmdt term added
  // above, which xfact already contains.
  if (m.irez != 1)
    mm = xl - 2.0 * nodem + 2.0 * theta;
  else
    mm = xl - nodem - argpm + theta;
  nm = m.no_unkozai + (nm - m.no_unkozai);
}

// GMST (radians) by the IAU-82 formula, as the improved mode takes it for epoch.
double gstime(double jdut1) {
  // Julian centuries of 36525 days since J2000, Julian date 2451545.0.
  const double tut1 = (jdut1 - 2451545.0) / 36525.0;
  double temp = -6.2e-6 * tut1 * tut1 * tut1 + 0.093104 * tut1 * tut1 +
                (876600.0 * 3600 + 8640184.812866) * tut1 + 67310.54841;  // seconds
  temp = std::fmod(temp * (kPi / 180.0) / 240.0, kTwoPi);  // 360/86400 = 1/240
  // fmod keeps the sign, so dates well before 2000 give a negative angle; one turn brings it into
  // 0 to 2 pi.
  if (temp < 0.0) temp += kTwoPi;
  return temp;
}

// Computes the state t minutes from epoch, with negative t allowed. On an error code other than
// kSgp4Decayed it returns before out is written, so the caller's old contents remain there.
int sgp4(const Model& m, double t, State& out) {
  constexpr double temp4 = 1.5e-12;
  // Turns the model's unit of speed into km/s; its value is about 7.905, the speed of a circular
  // orbit at one Earth radius.
  const double vkmpersec = kRadius * kXke / 60.0;

  // Secular gravity and atmospheric drag.
  const double xmdf = m.mo + m.mdot * t;
  const double argpdf = m.argpo + m.argpdot * t;
  const double nodedf = m.nodeo + m.nodedot * t;
  double argpm = argpdf;
  double mm = xmdf;
  const double t2 = t * t;
  double nodem = nodedf + m.nodecf * t2;
  double tempa = 1.0 - m.cc1 * t;
  double tempe = m.bstar * m.cc4 * t;
  double templ = m.t2cof * t2;

  if (!m.isimp) {
    const double delomg = m.omgcof * t;
    const double delmtemp = 1.0 + m.eta * std::cos(xmdf);
    // delmo and sinmao are these same expressions at epoch, so both drag corrections vanish at t =
    // 0.
    const double delm = m.xmcof * (delmtemp * delmtemp * delmtemp - m.delmo);
    const double temp = delomg + delm;
    // The same amount is added to the mean anomaly and taken from the argument of perigee, so
    // their sum is unchanged.
    mm = xmdf + temp;
    argpm = argpdf - temp;
    const double t3 = t2 * t;
    const double t4 = t3 * t;
    tempa = tempa - m.d2 * t2 - m.d3 * t3 - m.d4 * t4;
    tempe = tempe + m.bstar * m.cc5 * (std::sin(mm) - m.sinmao);
    templ = templ + m.t3cof * t3 + t4 * (m.t4cof + t * m.t5cof);
  }

  double nm = m.no_unkozai;
  double em = m.ecco;
  double inclm = m.inclo;
  if (m.deep) dspace(m, t, em, argpm, inclm, mm, nodem, nm);

  // Checked before the mean motion is used as a divisor and under a fractional power. The
  // resonance integration may have changed it since epoch.
  if (nm <= 0.0) return kSgp4MeanMotion;
  // Drag shrinks the axis by tempa squared, and the mean motion is then recomputed to match the
  // new axis.
  const double am = std::pow(kXke / nm, kX2o3) * tempa * tempa;
  nm = kXke / std::pow(am, 1.5);
  em = em - tempe;
  // Slightly negative values down to -0.001 can come from subtracting the drag term and are
  // accepted; the next line raises them to 1e-6.
  if (em >= 1.0 || em < -0.001) return kSgp4Eccentricity;
  if (em < 1.0e-6) em = 1.0e-6;
  mm = mm + m.no_unkozai * templ;
  double xlm = mm + argpm + nodem;

  nodem = std::fmod(nodem, kTwoPi);
  argpm = std::fmod(argpm, kTwoPi);
  xlm = std::fmod(xlm, kTwoPi);
  // The mean anomaly is rebuilt from the wrapped sum, so the three angles still add up to xlm
  // apart from whole turns.
  mm = std::fmod(xlm - argpm - nodem, kTwoPi);

  // Lunar-solar periodics.
  double ep = em;
  double xincp = inclm;
  double argpp = argpm;
  double nodep = nodem;
  double mp = mm;
  double sinip = std::sin(inclm);
  double cosip = std::cos(inclm);
  double aycof = m.aycof, xlcof = m.xlcof, con41 = m.con41, x1mth2 = m.x1mth2,
         x7thm1 = m.x7thm1;
  if (m.deep) {
    dpper(m, t, ep, xincp, nodep, argpp, mp);
    // A negative inclination describes the same plane as its positive value with the node half a
    // turn on. Taking pi from the argument of perigee keeps the satellite at the same place.
    if (xincp < 0.0) {
      xincp = -xincp;
      nodep = nodep + kPi;
      argpp = argpp - kPi;
    }
    if (ep < 0.0 || ep > 1.0) return kSgp4PerturbedEccentricity;
    // The model's coefficients hold the inclination at epoch, so those that depend on it are
    // formed again from the perturbed one, by the formulas of sgp4init. Near 180 degrees the
    // denominator is replaced by a small constant.
    sinip = std::sin(xincp);
    cosip = std::cos(xincp);
    aycof = -0.5 * kJ3oj2 * sinip;
    const double den = std::fabs(cosip + 1.0) > 1.5e-12 ? 1.0 + cosip : temp4;
    xlcof = -0.25 * kJ3oj2 * sinip * (3.0 + 5.0 * cosip) / den;
  }

  // Long-period periodics.
  const double axnl = ep * std::cos(argpp);
  double temp = 1.0 / (am * (1.0 - ep * ep));
  const double aynl = ep * std::sin(argpp) + temp * aycof;
  const double xl = mp + argpp + nodep + temp * xlcof * axnl;

  // Kepler's equation.
  const double u = std::fmod(xl - nodep, kTwoPi);
  double eo1 = u;
  double tem5 = 9999.9;
  double sineo1 = 0, coseo1 = 0;
  // Newton's method on u = E - axnl sin E + aynl cos E, starting from E = u. The large first value
  // of tem5 lets the loop begin; it ends once a step is below 1e-12, or after ten steps.
  for (int ktr = 1; std::fabs(tem5) >= 1.0e-12 && ktr <= 10; ++ktr) {
    sineo1 = std::sin(eo1);
    coseo1 = std::cos(eo1);
    tem5 = 1.0 - coseo1 * axnl - sineo1 * aynl;
    tem5 = (u - aynl * coseo1 + axnl * sineo1 - eo1) / tem5;
    // Limits a step to 0.95 radians either way, so a correction of 1.7 becomes 0.95. With an
    // eccentricity near 1 the denominator can be small and a full step would overshoot.
    if (std::fabs(tem5) >= 0.95) tem5 = tem5 > 0.0 ? 0.95 : -0.95;
    eo1 = eo1 + tem5;
  }

  // Short-period periodics.
  const double ecose = axnl * coseo1 + aynl * sineo1;
  const double esine = axnl * sineo1 - aynl * coseo1;
  const double el2 = axnl * axnl + aynl * aynl;
  const double pl = am * (1.0 - el2);
  // Negative when the long-period terms push the eccentricity vector beyond length 1. Returning
  // here keeps the square roots of pl and of 1 - el2 below from getting negative arguments.
  if (pl < 0.0) return kSgp4SemiLatusRectum;

  const double rl = am * (1.0 - ecose);
  const double rdotl = std::sqrt(am) * esine / rl;
  const double rvdotl = std::sqrt(pl) / rl;
  const double betal = std::sqrt(1.0 - el2);
  temp = esine / (1.0 + betal);
  const double sinu = am / rl * (sineo1 - aynl - axnl * temp);
  const double cosu = am / rl * (coseo1 - axnl + aynl * temp);
  // The short-period corrections below use sin2u and cos2u from the uncorrected angle, so su may
  // be changed without affecting them.
  double su = std::atan2(sinu, cosu);
  const double sin2u = (cosu + cosu) * sinu;
  const double cos2u = 1.0 - 2.0 * sinu * sinu;
  temp = 1.0 / pl;
  const double temp1 = 0.5 * kJ2 * temp;
  const double temp2 = temp1 * temp;

  // Near-Earth orbits use the values from set-up; deep-space ones need them at the perturbed
  // inclination. All three are polynomials in the square of its cosine.
  if (m.deep) {
    const double cosisq = cosip * cosip;
    con41 = 3.0 * cosisq - 1.0;
    x1mth2 = 1.0 - cosisq;
    x7thm1 = 7.0 * cosisq - 1.0;
  }
  // Corrected distance in Earth radii. The lines after it correct the argument of latitude, node,
  // inclination and the two speed components in the same way, with terms in J2.
  const double mrt = rl * (1.0 - 1.5 * temp2 * betal * con41) + 0.5 * temp1 * x1mth2 * cos2u;
  su = su - 0.25 * temp2 * x7thm1 * sin2u;
  const double xnode = nodep + 1.5 * temp2 * cosip * sin2u;
  const double xinc = xincp + 1.5 * temp2 * cosip * sinip * cos2u;
  const double mvt = rdotl - nm * temp1 * x1mth2 * sin2u / kXke;
  const double rvdot = rvdotl + nm * temp1 * (x1mth2 * cos2u + 1.5 * con41) / kXke;

  // Orientation vectors, then position and velocity.
  const double sinsu = std::sin(su);
  const double cossu = std::cos(su);
  const double snod = std::sin(xnode);
  const double cnod = std::cos(xnode);
  const double sini = std::sin(xinc);
  const double cosi = std::cos(xinc);
  // The u vector is the unit vector towards the satellite and v is perpendicular to it within the
  // orbital plane. Position lies along u alone, while velocity has the radial part mvt on u and
  // the transverse part rvdot on v.
  const double xmx = -snod * cosi;
  const double xmy = cnod * cosi;
  const double ux = xmx * sinsu + cnod * cossu;
  const double uy = xmy * sinsu + snod * cossu;
  const double uz = sini * sinsu;
  const double vx = xmx * cossu - cnod * sinsu;
  const double vy = xmy * cossu - snod * sinsu;
  const double vz = sini * cossu;

  const double mr = mrt * kRadius;
  out.position = {mr * ux, mr * uy, mr * uz};
  out.velocity = {(mvt * ux + rvdot * vx) * vkmpersec, (mvt * uy + rvdot * vy) * vkmpersec,
                  (mvt * uz + rvdot * vz) * vkmpersec};
  // The state is still given: the paper's code gives it with this code too.
  if (mrt < 1.0) return kSgp4Decayed;
  return kSgp4Ok;
}

// The paper's sgp4init (with initl), for the improved operation mode.
void sgp4init(Model& m) {
  // On entry no_unkozai still holds the Kozai mean motion. The order below matters: mean motion
  // and axis first, then drag and secular rates, then the deep-space set-up that reads them.
  constexpr double temp4 = 1.5e-12;
  const double ss = 78.0 / kRadius + 1.0;
  const double qzms2ttemp = (120.0 - 78.0) / kRadius;
  const double qzms2t = qzms2ttemp * qzms2ttemp * qzms2ttemp * qzms2ttemp;

  // initl: recover the original mean motion (un-Kozai) and the semi-major axis.
  const double eccsq = m.ecco * m.ecco;
  const double omeosq = 1.0 - eccsq;
  const double rteosq = std::sqrt(omeosq);
  const double cosio = std::cos(m.inclo);
  const double cosio2 = cosio * cosio;
  // Copied because the field is overwritten a few lines down. The correction del is computed from
  // a first axis ak and again from the improved adel before it is applied.
  const double no_kozai = m.no_unkozai;
  const double ak = std::pow(kXke / no_kozai, kX2o3);
  const double d1 = 0.75 * kJ2 * (3.0 * cosio2 - 1.0) / (rteosq * omeosq);
  double del = d1 / (ak * ak);
  const double adel = ak * (1.0 - del * del - del * (1.0 / 3.0 + 134.0 * del * del / 81.0));
  del = d1 / (adel * adel);
  m.no_unkozai = no_kozai / (1.0 + del);
  const double ao = std::pow(kXke / m.no_unkozai, kX2o3);
  const double sinio = std::sin(m.inclo);
  const double po = ao * omeosq;
  const double con42 = 1.0 - 5.0 * cosio2;
  // Works out to 3 cos^2 i - 1, the same value sgp4 recomputes for deep-space orbits.
  m.con41 = -con42 - cosio2 - cosio2;
  const double posq = po * po;
  const double rp = ao * (1.0 - m.ecco);
  m.gsto = gstime(m.epoch + kEpoch1950);

  if (omeosq >= 0.0 || m.no_unkozai >= 0.0) {
    m.isimp = rp < 220.0 / kRadius + 1.0;
    double sfour = ss;
    double qzms24 = qzms2t;
    const double perige = (rp - 1.0) * kRadius;

    // Perigees below 156 km: another atmosphere.
    if (perige < 156.0) {
      // The height sfour is in km here and stays so until its last line turns it into a distance
      // from the centre in Earth radii. A perigee of 130 km gives 52, and one of 90 gives 20; the
      // pieces meet at 98 km (20) and at 156 km (78).
      sfour = perige - 78.0;
      if (perige < 98.0) sfour = 20.0;
      const double qzms24temp = (120.0 - sfour) / kRadius;
      qzms24 = qzms24temp * qzms24temp * qzms24temp * qzms24temp;
      sfour = sfour / kRadius + 1.0;
    }
    const double pinvsq = 1.0 / posq;
    const double tsi = 1.0 / (ao - sfour);
    m.eta = ao * m.ecco * tsi;
    const double etasq = m.eta * m.eta;
    const double eeta = m.ecco * m.eta;
    const double psisq = std::fabs(1.0 - etasq);
    const double coef = qzms24 * std::pow(tsi, 4.0);
    const double coef1 = coef / std::pow(psisq, 3.5);
    const double cc2 =
        coef1 * m.no_unkozai *
        (ao * (1.0 + 1.5 * etasq + eeta * (4.0 + etasq)) +
         0.375 * kJ2 * tsi / psisq * m.con41 * (8.0 + 3.0 * etasq * (8.0 + etasq)));
    m.cc1 = m.bstar * cc2;
    double cc3 = 0.0;
    // Divides by the eccentricity, so nearly circular orbits leave cc3 at zero. xmcof below has
    // the same guard, since eeta shrinks with the square of the eccentricity.
    if (m.ecco > 1.0e-4) cc3 = -2.0 * coef * tsi * kJ3oj2 * m.no_unkozai * sinio / m.ecco;
    m.x1mth2 = 1.0 - cosio2;
    m.cc4 = 2.0 * m.no_unkozai * coef1 * ao * omeosq *
            (m.eta * (2.0 + 0.5 * etasq) + m.ecco * (0.5 + 2.0 * etasq) -
             kJ2 * tsi / (ao * psisq) *
                 (-3.0 * m.con41 * (1.0 - 2.0 * eeta + etasq * (1.5 - 0.5 * eeta)) +
                  0.75 * m.x1mth2 * (2.0 * etasq - eeta * (1.0 + etasq)) *
                      std::cos(2.0 * m.argpo)));
    m.cc5 = 2.0 * coef1 * ao * omeosq * (1.0 + 2.75 * (etasq + eeta) + eeta * etasq);
    const double cosio4 = cosio2 * cosio2;
    const double temp1 = 1.5 * kJ2 * pinvsq * m.no_unkozai;
    const double temp2 = 0.5 * temp1 * kJ2 * pinvsq;
    const double temp3 = -0.46875 * kJ4 * pinvsq * pinvsq * m.no_unkozai;
    m.mdot = m.no_unkozai + 0.5 * temp1 * rteosq * m.con41 +
             0.0625 * temp2 * rteosq * (13.0 - 78.0 * cosio2 + 137.0 * cosio4);
    m.argpdot = -0.5 * temp1 * con42 + 0.0625 * temp2 * (7.0 - 114.0 * cosio2 + 395.0 * cosio4) +
                temp3 * (3.0 - 36.0 * cosio2 + 49.0 * cosio4);
    const double xhdot1 = -temp1 * cosio;
    m.nodedot = xhdot1 + (0.5 * temp2 * (4.0 - 19.0 * cosio2) + 2.0 * temp3 * (3.0 - 7.0 * cosio2)) *
                             cosio;
    const double xpidot = m.argpdot + m.nodedot;
    m.omgcof = m.bstar * cc3 * std::cos(m.argpo);
    m.xmcof = 0.0;
    if (m.ecco > 1.0e-4) m.xmcof = -kX2o3 * coef * m.bstar / eeta;
    m.nodecf = 3.5 * omeosq * xhdot1 * m.cc1;
    m.t2cof = 1.5 * m.cc1;
    // Avoids a division by zero for an inclination of 180 degrees.
    const double den = std::fabs(cosio + 1.0) > 1.5e-12 ? 1.0 + cosio : temp4;
    m.xlcof = -0.25 * kJ3oj2 * sinio * (3.0 + 5.0 * cosio) / den;
    m.aycof = -0.5 * kJ3oj2 * sinio;
    const double delmotemp = 1.0 + m.eta * std::cos(m.mo);
    m.delmo = delmotemp * delmotemp * delmotemp;
    m.sinmao = std::sin(m.mo);
    m.x7thm1 = 7.0 * cosio2 - 1.0;

    // Periods of 225 minutes and more: deep space.
    if (2 * kPi / m.no_unkozai >= 225.0) {
      m.deep = true;
      m.isimp = true;
      const Dscom d = dscom(m);
      dsinit(m, d, xpidot, eccsq);
    }

    if (!m.isimp) {
      const double cc1sq = m.cc1 * m.cc1;
      // Each coefficient builds on the ones before it, so the order is fixed. sfour must already
      // be in Earth radii here, like ao.
      m.d2 = 4.0 * ao * tsi * cc1sq;
      const double temp = m.d2 * tsi * m.cc1 / 3.0;
      m.d3 = (17.0 * ao + sfour) * temp;
      m.d4 = 0.5 * temp * ao * tsi * (221.0 * ao + 31.0 * sfour) * m.cc1;
      m.t3cof = m.d2 + 2.0 * cc1sq;
      m.t4cof = 0.25 * (3.0 * m.d3 + m.cc1 * (12.0 * m.d2 + 10.0 * cc1sq));
      m.t5cof = 0.2 * (3.0 * m.d4 + 12.0 * m.cc1 * m.d3 + 6.0 * m.d2 * m.d2 +
                       15.0 * cc1sq * (2.0 * m.d2 + cc1sq));
    }
  }
  // Trial run at epoch: the state is dropped and the code kept, so unusable elements show up at
  // construction and not at the first propagation.
  State at_epoch;
  m.error = sgp4(m, 0.0, at_epoch);
}

}  // namespace

// 0 gives 2440587.5, and 43200, noon on the same day, gives 2440588.0.
double julian_date(double unix_seconds) { return unix_seconds / 86400.0 + kUnixJulian; }

double gmst(double jd) { return gstime(jd); }

double ElementSet::epoch_unix() const {
  // Whole days and the fraction apart, so the fraction keeps its digits.
  const double jd0 = julian_jan0(epoch_year);
  // For 1970 and day 1.0 the first term is -86400 and the second 86400, giving 0. This time is not
  // rounded to the microsecond as model_epoch is: minutes since epoch are counted from here, while
  // the rounded epoch feeds the sidereal angle and the lunar-solar terms.
  return (jd0 - kUnixJulian) * 86400.0 + epoch_days * 86400.0;
}

// Takes angles in degrees and mean motion in revolutions a day. Elements that fail at epoch still
// produce an Orbit, so callers should look at epoch_error.
Orbit::Orbit(const ElementSet& set) : epoch_unix_(set.epoch_unix()) {
  auto m = std::make_shared<Model>();
  constexpr double deg = kPi / 180.0;
  constexpr double xpdotp = kMinutesPerDay / kTwoPi;  // rev/day per rad/min
  m->bstar = set.bstar;
  m->ecco = set.eccentricity;
  m->argpo = set.arg_perigee * deg;
  m->inclo = set.inclination * deg;
  m->mo = set.mean_anomaly * deg;
  // One revolution a day is 1/229.18 radians a minute, so 15.5 becomes 0.06763.
  m->no_unkozai = set.mean_motion / xpdotp;  // Kozai mean motion until sgp4init
  m->nodeo = set.raan * deg;
  m->epoch = model_epoch(set.epoch_year, set.epoch_days);
  sgp4init(*m);
  model_ = std::move(m);
}

int Orbit::epoch_error() const { return model_->error; }

// Takes minutes from epoch directly, so it avoids the rounding that state_at gets from large Unix
// times.
int Orbit::propagate(double minutes, State& teme) const { return sgp4(*model_, minutes, teme); }

int Orbit::state_at(double unix_seconds, State& teme) const {
  // A double near 1.7e9 seconds has steps of about 0.24 microseconds, in which a low satellite
  // moves some 2 mm. Times before epoch give negative minutes, which sgp4 accepts.
  return propagate((unix_seconds - epoch_unix_) / 60.0, teme);
}

// Returns string literals, which live as long as the program and must not be freed. A code outside
// the list gets the general text at the end, not a null pointer.
const char* sgp4_error_text(int code) {
  switch (code) {
    case kSgp4Ok: return "no error";
    case kSgp4Eccentricity: return "the mean eccentricity is out of range (0 to below 1)";
    case kSgp4MeanMotion: return "the mean motion is not above zero";
    case kSgp4PerturbedEccentricity: return "the perturbed eccentricity is out of range (0 to 1)";
    case kSgp4SemiLatusRectum: return "the semi-latus rectum is below zero";
    case kSgp4Decayed: return "the orbit has decayed (it passes inside the Earth)";
  }
  return "unknown SGP4 error";
}

}  // namespace satcon::orbit
